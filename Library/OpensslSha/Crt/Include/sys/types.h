/* Freestanding C runtime of the OpenSSL SHA-2 build: included by OpenSSL's
   headers, nothing from it is used. */
