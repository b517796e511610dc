// The server's log translated offline by the real translator, as the tests of the log read it back.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbtools/logtools/translate_log.h"
#include "frame/frame.h"
#include "testkit/files.h"
#include "testkit/msg_capture.h"
#include "testkit/numbered_messages.h"

// The real translator run on `log` into `script`, with the translator's options of the second byte (and
// connect, the parameters that give an encrypted log's key); its result.
inline int translate_log_to(const std::string& log, const std::string& script, unsigned char options2 = 0,
                            const std::string& connect = "") {
    testkit::ScopedResources res(testkit::numbered_messages({}));
    a_tools_init_parms init = {nullptr};
    ToolsInit(&init);
    testkit::MessageCapture capture;
    a_translate_log_parms p = {};
    p.version = DB_TOOLS_VERSION_NUMBER;
    p.errorrtn = p.msgrtn = p.confirmrtn = p.statusrtn = p.logrtn = capture.callback();
    std::string in = log, out = script, parms = connect;
    p.connectparms = parms.empty() ? nullptr : &parms[0];
    p.logname = &in[0];
    p.sqlname = &out[0];
    p.options[0] = TRANSLATE_OPT1_QUIET | TRANSLATE_OPT1_OVERWRITE;
    p.options[1] = options2;
    const int rc = TranslateLog(&p);
    ToolsFini(nullptr);
    return rc;
}

// The script made of `log` at `script`, with the translator's options of the second byte.
inline std::string translate_to_script(const std::string& log, const std::string& script,
                                       unsigned char options2 = 0) {
    EXPECT_EQ(translate_log_to(log, script, options2), 0);
    std::vector<uint8_t> b = testkit::read_file(script);
    return std::string(b.begin(), b.end());
}
