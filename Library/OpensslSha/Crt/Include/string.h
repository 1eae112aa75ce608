/* Freestanding C runtime of the OpenSSL SHA-2 build: the string functions
   it calls. The memory functions are the platform layer's
   (Platform/Target/CompilerIntrinsics.cpp). */
#ifndef PEI_CRT_STRING_H_
#define PEI_CRT_STRING_H_
#include <stddef.h>

void   *memcpy (void *Destination, const void *Source, size_t Length);
void   *memmove (void *Destination, const void *Source, size_t Length);
void   *memset (void *Buffer, int Value, size_t Length);
int    memcmp (const void *Left, const void *Right, size_t Length);
size_t strlen (const char *String);
#endif
