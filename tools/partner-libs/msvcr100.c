// The runtime C library stand-in: deployment loading only needs it present.
