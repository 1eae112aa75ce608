#!/usr/bin/env perl
# One build of OpenSSL's perlasm output for the module's own path choice:
# the block functions renamed <Prefix>_sha256_block_data_order and so on,
# and, where the code reads OpenSSL's capability vector, a read-only vector
# of this build's own in place of the writable common symbol
# OPENSSL_ia32cap_P. The code then always takes the path that the vector
# names; nothing is written and nothing needs a probe or constructor.
#
#   ReadOnlyCapability.pl coff|elf PREFIX IN OUT [WORD0 WORD1 WORD2 WORD3]
use strict;
use warnings;

my ($flavour, $prefix, $in, $out, @words) = @ARGV;
die "usage: $0 coff|elf PREFIX IN OUT [WORD0 WORD1 WORD2 WORD3]\n"
  unless defined $out && $flavour =~ /^(coff|elf)$/ && (@words == 0 || @words == 4);

open(my $source, '<', $in) or die "$in: $!\n";
my @lines = <$source>;
close($source);

# COFF decorates C names with a leading underscore; the vector is a local
# symbol either way.
my $decoration = $flavour eq 'coff' ? '_' : '';
my $vector     = $flavour eq 'coff' ? 'L_PeiShaCapabilityVector' : '.LPeiShaCapabilityVector';
my $uses_vector = 0;
for (@lines) {
  if (/^\s*\.comm\s+${decoration}OPENSSL_ia32cap_P\b/) {
    $_ = '';
    next;
  }
  $uses_vector = 1 if s/(?<![\w.\$])${decoration}OPENSSL_ia32cap_P\b/$vector/g;
  s/(?<![\w.\$])${decoration}(sha(?:256|512)_block_data_order)\b/${decoration}${prefix}_$1/g;
}
die "$in reads the capability vector, but no vector was given\n" if $uses_vector && !@words;
die "$in does not read a capability vector\n" if !$uses_vector && @words;

if ($uses_vector) {
  my $section = $flavour eq 'coff' ? ".section\t.rdata,\"dr\"" : ".section\t.rodata";
  push @lines, "$section\n", ".p2align\t4\n", "$vector:\n",
    ".long\t" . join(',', map { sprintf('0x%08X', oct($_)) } @words) . "\n";
}

open(my $result, '>', $out) or die "$out: $!\n";
print $result @lines;
close($result) or die "$out: $!\n";
