/*
 * Checks how Error renders its printout, how context() turns an error into a new one with the old
 * message in front of its causes, how os_error_text and Error::os phrase an errno value, and which
 * failure a default-built Result holds. The printout cases fix the layout. An error with no causes
 * gives a single line, one cause is indented without a number, and two or more causes are numbered
 * from 0 with the numbers right-aligned.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "common/error.hpp"

namespace tavrinel {
namespace {

TEST(ErrorPrintout, LaysOutCausesByCount) {
    struct Case {
        const char* name;
        Error error;
        const char* printout;
    };
    // A cause that spans lines continues under its own text and not under its number, so "a\nb" as
    // cause 0 puts "b" seven spaces in, below the "a" after "0: ".
    const Case cases[] = {
        {"no causes", Error("Address already in use (os error 98)"), "Error: Address already in use (os error 98)\n"},
        {"one cause", Error("Failed to open the evidence database", {"unable to open database file"}),
         "Error: Failed to open the evidence database\n\nCaused by:\n    unable to open database file\n"},
        {"several causes", Error("outer", {"middle", "inner"}),
         "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
        {"many-line single cause", Error("outer", {"first line\nsecond line"}),
         "Error: outer\n\nCaused by:\n    first line\n    second line\n"},
        {"many-line numbered cause", Error("outer", {"a\nb", "c"}),
         "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.printout(), c.printout) << c.name;
}

// With 11 causes the highest index is 10, so the one-digit numbers gain a leading space. "    9:"
// and "   10:" keep their colons in one column.
TEST(ErrorPrintout, NumbersStayRightAlignedPastTen) {
    std::vector<std::string> causes;
    for (int i = 0; i < 11; ++i) causes.push_back("c" + std::to_string(i));
    std::string printout = Error("outer", causes).printout();
    EXPECT_NE(printout.find("\n    9: c9\n   10: c10\n"), std::string::npos) << printout;
}

TEST(ErrorContext, WrapsTheOldMessageAsFirstCause) {
    Error inner("disk full", {"no space"});
    Error outer = inner.context("Failed to stage the upload");
    EXPECT_EQ(outer.message(), "Failed to stage the upload");
    // The old message becomes cause 0 and the old causes follow in their order, so nothing of the
    // inner error is dropped.
    EXPECT_EQ(outer.causes(), (std::vector<std::string>{"disk full", "no space"}));
}

TEST(OsErrorText, DescriptionThenNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(Error::os(EACCES).message(), "Permission denied (os error 13)");
    EXPECT_TRUE(Error::os(EACCES).causes().empty());
}

TEST(ResultDefault, IsTheBackgroundTaskFailure) {
    Result<int> never_completed;
    ASSERT_FALSE(never_completed.ok());
    EXPECT_EQ(never_completed.error().message(), "background task failed");
}

}  // namespace
}  // namespace tavrinel
