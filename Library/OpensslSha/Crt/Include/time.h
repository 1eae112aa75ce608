/* Freestanding C runtime of the OpenSSL SHA-2 build: OpenSSL's headers name
   these types in declarations the SHA-2 files never call. */
#ifndef PEI_CRT_TIME_H_
#define PEI_CRT_TIME_H_
typedef long long  time_t;
struct tm;
#endif
