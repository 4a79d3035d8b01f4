/*
 * Instantiates the connection's member templates for http_get_client, whose requests carry no
 * body.
 */
#include "HttpAPI/private_client_impl.h"

namespace qx {

template class private_client<boost::beast::http::empty_body>;

}  // namespace qx
