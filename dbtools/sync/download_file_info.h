// The run's record of a download file's header: its times, publication list, user data and the
// generation numbers it carries (one per publication of the upload, in upload order).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "utils/time/timestamp.h"

struct DnldFileInfo {
    a_timestamp last_download_time{};
    a_timestamp next_last_download_time{};  // also the last download time of a download being applied
    a_timestamp creation_time{};
    uint16_t version = 0;
    std::string publications;
    std::string user_data;
    uint32_t sets_generation_numbers = 0;
    std::vector<int32_t> generation_numbers;
};
