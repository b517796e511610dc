// A crypto provider library for tests, built in variants (see testkit/CMakeLists.txt):
//   libkxtest_tyci_good.so       every required entry point, a valid version word
//   libkxtest_tyci_noerror.so    no TYCIGetErrorIface
//   libkxtest_tyci_oldversion.so version 1, 13, 0, 1 (top u16 below 2)
//   libkxtest_tyci_pkifails.so   its last getter (PKI) reports failure
// Tests look up fake_tyci_control() in the opened library to steer it and read its counters.
//
// Behaviour: block encrypters XOR every byte with the key's first byte plus the sector's low
// byte; block hashers sum the bytes; the password hasher has no hash call; streams have no
// connection table. The option "fake_fail" = N makes the env or encrypter create fail with code
// N and parameters "fake" and "second". With honour_fips set the provider marks a "FIPS" option
// used when it creates its environment or an encrypter.
#pragma once
#include <cstdint>

struct fake_tyci_control {
    int honour_fips;
    int env_created;
    int env_destroyed;
    int errors_destroyed;
    int plain_begins;
    int keyed_begins;
    int live_objects;
    char last_app_name[64];
    char last_options[128];  // names of the options of the last encrypter request, joined by ","
};

typedef fake_tyci_control* (*fake_tyci_control_fn)(void);
