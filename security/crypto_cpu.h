// Which processor extensions the hash and checksum primitives use, asked once. Results are the
// same either way; tests switch the extensions off to check the portable code against them.
#pragma once

bool TYCI_HasSHANI();
bool TYCI_HasCLMUL();
bool TYCI_HasVPCLMUL();

// Test seam: while set, the primitives above report false and the portable code runs.
void TYCI_ForcePortable(bool on);
