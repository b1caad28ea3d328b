// Read by every Boost header (as Boost's user configuration) in the layers that must not use
// Boost: Asio and Beast belong to the server's I/O layer, quorix_http_io.
#error "Boost is used only by quorix_http_io; this layer must not include a Boost header"
