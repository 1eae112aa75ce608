/* The capability set-up of OpenSSL's capability-dispatching IA32 assembler
   build (host benchmark and comparison test only): OpenSSL's own probe,
   OPENSSL_ia32_cpuid from x86cpuid.pl, stored as OpenSSL's
   OPENSSL_cpuid_setup stores it, without its environment override (a
   freestanding build has no environment). The assembler output's
   initialisation entry calls it before the first digest. */
unsigned int OPENSSL_ia32cap_P[4];

unsigned long long OPENSSL_ia32_cpuid (unsigned int *Capability);
void OPENSSL_cpuid_setup (void);

void
OPENSSL_cpuid_setup (void)
{
  static int          Done;
  unsigned long long  Vector;

  if (Done) {
    return;
  }
  Done   = 1;
  Vector = OPENSSL_ia32_cpuid (OPENSSL_ia32cap_P);
  /* Bit 10 is reserved by the processor; OpenSSL sets it to mark the vector
     as filled in. */
  OPENSSL_ia32cap_P[0] = (unsigned int)Vector | (1u << 10);
  OPENSSL_ia32cap_P[1] = (unsigned int)(Vector >> 32);
}
