/* Freestanding C runtime of the OpenSSL SHA-2 build: the configuration has
   no standard I/O (OPENSSL_NO_STDIO), so nothing is declared here. */
