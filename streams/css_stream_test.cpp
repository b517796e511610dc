#include "streams/css_stream.h"

#include <gtest/gtest.h>

TEST(CSSErrorPlaceholder, Builds) {
    CSSCallbacks cb;
    CSSError e(&cb);
    EXPECT_FALSE(e.pending());
}
