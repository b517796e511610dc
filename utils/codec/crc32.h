// CRC-32 used as an in-process hash (row merging and the like).
// Polynomial 0x04C11DB7, most significant bit first; each byte enters the register after the
// register has been shifted by 8, with no zero bits appended at the end. That makes it differ
// from the catalogued CRCs ("123456789" gives 0xB995A485): never use it for a stored or wire
// checksum that someone else must reproduce.
//
//   crc = CRC32(data, n, InitCRC32());
//   more = CRC32(data2, n2, ~crc);   // continues over data2
#pragma once
#include <cstdint>

unsigned int InitCRC32();
unsigned int CRC32(unsigned char const* data, unsigned int n, unsigned int crc);

// The table code alone, as used where the CPU lacks carry-less multiplication; same results.
unsigned int CRC32Portable(unsigned char const* data, unsigned int n, unsigned int crc);
