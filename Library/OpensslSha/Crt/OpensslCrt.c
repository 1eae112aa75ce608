/* The part of the C runtime that OpenSSL's SHA-2 files need in a firmware
   image beyond the platform's memory functions. */
#include <stddef.h>

void OPENSSL_cleanse (void *Buffer, size_t Length);

/* Clears a buffer through a volatile pointer, so that the stores stay even
   when the buffer is dead afterwards (a context about to go out of scope). */
void
OPENSSL_cleanse (void *Buffer, size_t Length)
{
  volatile unsigned char  *Byte = (volatile unsigned char *)Buffer;

  while (Length-- != 0) {
    *Byte++ = 0;
  }
}
