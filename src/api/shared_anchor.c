/* libkavro.so is the static library whole; this file only gives the target a source. */
typedef int kavro_shared_anchor;
