// Owner of the shared precompiled header (see nimbra_use_asio_pch).
