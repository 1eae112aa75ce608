/* Freestanding C runtime of the OpenSSL SHA-2 build: err.h includes this
   header; the SHA-2 files use nothing from it. */
