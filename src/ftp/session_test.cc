/*
 * Runs SplitCommandLine over a table of lines with blanks in front, behind, inside or absent, and
 * compares verb and argument exactly.
 */
#include "ftp/session.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::ftp {
namespace {

TEST(CommandLineTest, TheArgumentIsEverythingBehindTheFirstBlank) {
  struct Case {
    std::string line, verb, arg;
  };
  for (const Case& c : {
           // Of the two blanks only the first separates; the second stays in the argument, as part
           // of the file name.
           Case{"STOR  leading.txt", "STOR", " leading.txt"},
           Case{"STOR trailing.txt  ", "STOR", "trailing.txt  "},
           Case{"RNTO a b", "RNTO", "a b"},
           Case{"STOR    ", "STOR", "   "},
           Case{"NOOP", "NOOP", ""},
           Case{"PASS ", "PASS", ""},
           Case{" USER x", "", "USER x"},
       }) {
    SCOPED_TRACE(c.line);
    // The views in `got` refer to the text of `c.line`, which must outlive them.
    const CommandLine got = SplitCommandLine(c.line);
    EXPECT_EQ(got.verb, c.verb);
    EXPECT_EQ(got.arg, c.arg);
  }
}

}  // namespace
}  // namespace vt::ftp
