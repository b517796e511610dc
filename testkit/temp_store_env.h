// An environment for the temporary store's tests: message texts that name their numbers, the
// four callbacks recording what reaches each, and a fatal function that records its code and
// then returns or leaves through the exit point, as the scanner's does.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/log/vfile.h"

namespace testkit {

class TempStoreEnv {
  public:
    // leave: the fatal function calls suicide (run the code under spawnp); else it returns.
    explicit TempStoreEnv(bool leave = false);
    ~TempStoreEnv();
    TempStoreEnv(const TempStoreEnv&) = delete;
    TempStoreEnv& operator=(const TempStoreEnv&) = delete;

    VEnvironment env;
    UTLangStringBase& strings();
    // Texts as "#<number>|<arguments>" for each callback.
    std::vector<std::string> queue, errors, infos, limits;
    std::vector<int> fatals;
    bool leave;
    void clear();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Watches the positioned transfers and opens below the file layer and fails transfers on
// request (-1 with fail_errno). One at a time.
class PageIOFaults {
  public:
    PageIOFaults();
    ~PageIOFaults();
    PageIOFaults(const PageIOFaults&) = delete;
    PageIOFaults& operator=(const PageIOFaults&) = delete;

    int64_t fail_write_after = -1;  // transfers that succeed before every later one fails; -1 never
    int64_t fail_read_after = -1;
    int fail_errno = 5;  // EIO
    int64_t writes = 0, reads = 0;
    bool keep_data = false;
    std::vector<int64_t> write_offsets;
    std::vector<std::vector<unsigned char>> written;  // with keep_data
    std::vector<std::string> open_paths;              // every open, the random device's too
    std::vector<int> open_flags;
    std::vector<unsigned> open_modes;
};

}  // namespace testkit
