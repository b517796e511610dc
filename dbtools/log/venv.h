// Messages of the temporary store's layers, through the environment's message source.
#pragma once
#include "dbtools/log/vfile.h"
#include "frame/std_messages.h"
#include "utils/locale/langstring.h"

inline UTLangStringBase& VStrings(const VEnvironment* env) {
    return env->strings ? *env->strings : OSLangString;
}

template <class... Args>
void VMessage(const VEnvironment* env, a_message_callback cb, unsigned id, Args... args) {
    if (cb != nullptr) MessageByID(VStrings(env), cb, id, args...);
}
