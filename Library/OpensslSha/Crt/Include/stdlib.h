/* Freestanding C runtime of the OpenSSL SHA-2 build: nothing from stdlib.h
   is used but size_t and NULL. */
#ifndef PEI_CRT_STDLIB_H_
#define PEI_CRT_STDLIB_H_
#include <stddef.h>
#endif
