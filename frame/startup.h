// The library's services in the order they start: each step a start and a stop function.
// DBToolsInit runs the table forwards, DBToolsFini backwards; a step that fails undoes what it
// began itself, and the steps before it are stopped in reverse.
#pragma once
#include <cstddef>

#include "kxtool.h"

struct a_startup_step {
    const char* name;
    // 0 when started; else the result DBToolsInit gives, after reporting through the callback.
    int (*start)(a_message_callback error_cb);
    void (*stop)();
};

// The library's own table.
const a_startup_step* ToolsStartupSteps(size_t* count);

// Starts steps[0..count) in order. On a failure, stops the steps already started (latest first)
// and returns the failed step's result; 0 when every step started.
int StartSteps(const a_startup_step* steps, size_t count, a_message_callback error_cb);
// Stops steps[0..count) latest first.
void StopSteps(const a_startup_step* steps, size_t count);

// Delivers a start-up failure of the crypto environment: the provider's text when it has one,
// else message 17588 (code, parameter) when a parameter is given, else 17587 (code).
short ReportCryptoStartFailure(a_message_callback cb, const char* provider_text, int code,
                               const char* parameter);
