// The banner line the tools print: message texts and the version, in the caller's character set.
// Each writes into a 256-byte buffer (cut to fit) and returns it; pieces are joined with a blank.
#pragma once

class UTLangStringBase;

constexpr unsigned BANNER_SIZE = 256;

char* GetBanner_str(UTLangStringBase* lang, unsigned id, char* buf);
// id, "Version" (9408), version, 9407 when flag1, 9406 when flag2.
char* GetBanner(UTLangStringBase* lang, unsigned id, const char* version, int flag1, int flag2, char* buf);
char* GetBanner_p(UTLangStringBase* lang, unsigned id1, unsigned id2, const char* version, int flag1,
                  int flag2, char* buf);
char* GetBanner_ver(UTLangStringBase* lang, const char* text, int flag1, int flag2, char* buf);
