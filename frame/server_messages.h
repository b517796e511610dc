// What a server says on a connection outside a statement's result (a warning, a notice) handed
// to one of the tool's message callbacks. A server may speak to a connection's first request, so
// the forwarding is set up on the area before the connect, and ended before the area is released.
#pragma once
#include "esqlrt.h"
#include "kxtool.h"

// The server messages of the area reach cb (replacing any callback the area had); a null cb
// drops them. With warnings_only, only the server's warnings do (a quiet run still hears of a log
// started anew).
void ForwardServerMessages(_sqlca* ca, a_message_callback cb, bool warnings_only = false);
// The area's messages reach nobody any more.
void StopServerMessages(_sqlca* ca);
