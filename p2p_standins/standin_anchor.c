/* An empty module: its handle names the folder a tunnel loads its library from. */
int standin_anchor(void) { return 0; }
