// A list of names (a_name) as front ends build it, for the tools that take one.
#pragma once
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kxtool.h"

namespace testkit {

inline p_name name_list(const std::vector<std::string>& names) {
    p_name head = nullptr;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        p_name n = static_cast<p_name>(malloc(sizeof(a_name) + it->size()));
        n->next = head;
        memcpy(n->name, it->c_str(), it->size() + 1);
        head = n;
    }
    return head;
}

inline void free_list(p_name n) {
    while (n) {
        p_name next = n->next;
        free(n);
        n = next;
    }
}

}  // namespace testkit
