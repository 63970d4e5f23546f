// SPDX-License-Identifier: MIT
// Random inputs, inputs around a block's end, every byte value in each
// place the grammar tells bytes apart, every input of up to two chunks of
// the grammar's bytes and random walks through longer ones, these two also
// read in pieces, and inputs fed through a FIFO in pieces, checked against
// a small model of the input grammar built on regular expressions and
// string comparison, so that it shares no parsing code or arithmetic with
// the program.
#include "harness/binary.hpp"
#include "harness/expected.hpp"
#include "harness/fifo.hpp"
#include "harness/files.hpp"
#include "harness/memory_copy.hpp"
#include "harness/model.hpp"
#include "harness/preload.hpp"
#include "harness/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace xrows_test {
namespace {

constexpr std::uint32_t kSeed = 20261220;
constexpr int kInputs = 3000;
constexpr const char *kHex = "0123456789abcdef";

// Runs the program on input in a fresh directory and compares what it gives
// with the model's verdict, expected.
void expect_as_model(const std::string &input, const Expected &expected) {
  TempDir dir;
  write_file(dir / kInput, input);
  const Outcome got = run(dir.path());
  EXPECT_TRUE(ended_with(got, expected.status, expected.out));
  EXPECT_TRUE(file_holds(dir / kOutput, expected.output)) << "by the model";
}

void expect_as_model(const std::string &input) {
  expect_as_model(input, model(input));
}

// Whether the model's rows for an input are short enough to run it
// (kLongestRow).
bool can_be_run(const Expected &expected) {
  return expected.longest_row <= kLongestRow;
}

// Runs the program on input, told in a failure as told, and compares it
// with the model's verdict, expected; false once they disagree, so that
// the caller's loop stops at the first input that shows a fault.
bool agrees_with(const std::string &input, const Expected &expected,
                 const std::string &told) {
  SCOPED_TRACE(told);
  expect_as_model(input, expected);
  return !::testing::Test::HasFailure();
}

// The settings that preload the short-writes library into the program with
// its reads of dataIn.txt cut as cuts says (XROWS_READ_CUTS: the most bytes
// of each read in turn, apart by spaces, the last for every read after) and
// no write cut, its report going to report.
std::vector<std::string> reads_cut_settings(const MemoryCopy &library,
                                            const std::string &cuts,
                                            const std::string &report) {
  std::vector<std::string> settings = short_writes_settings(library, 0, report);
  settings.push_back("XROWS_READ_CUTS=" + cuts);
  return settings;
}

// As agrees_with, with the program's reads of the input cut as cuts says:
// a regular file then arrives in pieces, as a FIFO or a terminal hands
// over what has come so far, at places the case chooses. The library must
// say it cut them.
bool agrees_in_pieces(const MemoryCopy &library, const std::string &input,
                      const Expected &expected, const std::string &cuts,
                      const std::string &told) {
  SCOPED_TRACE(told + ", reads cut to " + cuts + " bytes in turn");
  TempDir dir;
  write_file(dir / kInput, input);
  Launch launch;
  launch.program_env = reads_cut_settings(library, cuts, dir / "seen");
  const Outcome got = run(dir.path(), launch);
  EXPECT_TRUE(ended_with(got, expected.status, expected.out));
  EXPECT_TRUE(file_holds(dir / kOutput, expected.output)) << "by the model";
  EXPECT_GT(read_preload_report(dir / "seen").cut, 0) << "no read was cut";
  return !::testing::Test::HasFailure();
}

std::string shown_in_quotes(const std::string &bytes) {
  return "'" + shown(bytes, bytes.size()) + "'";
}

// Pieces are mostly small numbers, with signs, leading zeros, numbers out
// of range and stray bytes mixed in, joined by runs of whitespace or by
// nothing at all.
std::string draw_input(std::mt19937 &random) {
  static const std::string kStray =
      std::string("+-.a,x\\'\x7f\x80\xff", 11) + std::string(1, '\0');
  auto pick = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::string input;
  const std::size_t pieces = pick(12);
  for (std::size_t i = 0; i < pieces; ++i) {
    switch (pick(8)) {
    case 0:
      input += kStray[pick(kStray.size())];
      break;
    case 1:
      input += std::string(pick(25), '0');
      break;
    case 2:
      input += std::string(1, "+-"[pick(2)]) + std::to_string(pick(5000));
      break;
    case 3: {
      // Around the edges of the range.
      static const char *const kEdges[] = {
          "-2147483648",  "-2147483649", "2147483648", "99999999999",
          "-99999999999", "4294967296",  "-0",         "+0"};
      input += kEdges[pick(8)];
      break;
    }
    default:
      input += std::to_string(pick(300));
      break;
    }
    const std::size_t gap = pick(4);
    for (std::size_t j = 0; j < gap; ++j) {
      input += kWhitespace[pick(kWhitespace.size())];
    }
  }
  return input;
}

// An input in which the first block ends after `before` bytes of text:
// padding fills the block up to there, so that text starts a token after a
// row. The next block is short, and the buffer goes on after it with what
// the first block left there: the padding's zeros, which would join a
// number or make a row of their own if a scanning loop read past the
// block's end, where spaces would pass unseen. There are more of them than
// any case's text is long.
constexpr std::size_t kPaddingZeros = 512;

std::string across_block_end(const std::string &text, std::size_t before) {
  std::string input(kReadBlock - before, ' ');
  input[0] = '7';
  input.replace(2, kPaddingZeros, kPaddingZeros, '0');
  return input + text;
}

// Tokens that end, or break off, right at the end of a block of the input
// or a few bytes either side of it: the program's scanning loops hand over
// to the next block there.
TEST(Differential, AgreesWithModelAcrossBlockEnds) {
  const std::vector<std::string> tokens = {
      "-0000123", "-2147483648", "2147483648", "+00000000000000001", "-x",
      "99999999999999999999999", "12ab", "+", "0000000000000000000000000000000",
      // Zeros after the first digit count, in the next block too.
      "100", "10000", "1000000000000"};
  for (const std::string &token : tokens) {
    for (std::size_t before = 0; before <= token.size() + 1; ++before) {
      const std::string input = across_block_end(token + "\n5", before);
      SCOPED_TRACE(token + " with " + std::to_string(before) +
                   " bytes before the block's end");
      expect_as_model(input);
    }
  }
}

TEST(Differential, AgreesWithModelOnRandomInputs) {
  std::mt19937 random(kSeed);
  for (int i = 0; i < kInputs; ++i) {
    std::string input;
    Expected expected;
    do {
      input = draw_input(random);
      expected = model(input);
    } while (!can_be_run(expected));
    // The first input that disagrees is enough to tell the fault.
    if (!agrees_with(input, expected,
                     "input " + std::to_string(i) + ": " +
                         shown_in_quotes(input))) {
      return;
    }
  }
}

// A place in the input where the grammar tells bytes apart: the input is
// `before`, the byte, then `after`, and each kind of byte gets a verdict of
// its own there. Where a token may start, a digit or a sign begins a number,
// whitespace is skipped, and any other byte begins a bad token, shown in the
// message as it is or escaped. Between digits, a digit joins the number and
// any other byte ends it. After a sign, only a digit goes on with the
// number. After whitespace, the line feed before puts a message on line 2,
// and the bad token at the end tells whether the byte counted as a line.
struct Place {
  const char *name;
  std::string before;
  std::string after;
};

const Place kPlaces[] = {
    {"InputStart", "", "5 6"},     {"AfterWhitespace", "\n4 ", "5 y"},
    {"BetweenDigits", "1", "2 6"}, {"AfterPlus", "+", "2"},
    {"AfterMinus", "-", "2"},
};

// Names the place in a failure, where GoogleTest would show its bytes.
void PrintTo(const Place &place, std::ostream *os) { *os << place.name; }

class EveryByte : public ::testing::TestWithParam<Place> {};

TEST_P(EveryByte, AgreesWithModel) {
  const Place &place = GetParam();
  for (unsigned byte = 0; byte <= 0xff; ++byte) {
    const std::string input =
        place.before + static_cast<char>(byte) + place.after;
    SCOPED_TRACE(std::string("byte 0x") + kHex[byte / 16] + kHex[byte % 16] +
                 ": '" + shown(input, input.size()) + "'");
    expect_as_model(input);
  }
}

INSTANTIATE_TEST_SUITE_P(Differential, EveryByte, ::testing::ValuesIn(kPlaces),
                         [](const auto &info) { return info.param.name; });

// The chunks that the cases below build their inputs from. Each class of
// byte that the grammar or the program's scanning loops tell apart comes as
// runs of 1 to kLongestRun bytes, so that the eight bytes at a time compare
// of a run meets runs shorter than a word, as long as one and longer, each
// after every chunk that can come before it and so at every offset.
constexpr std::size_t kLongestRun = 9;

struct ChunkGroup {
  const char *name;
  std::vector<std::string> chunks;
};

// Names the group in a failure, where GoogleTest would show its bytes.
void PrintTo(const ChunkGroup &group, std::ostream *os) { *os << group.name; }

std::vector<std::string> runs_of(char byte) {
  std::vector<std::string> runs;
  for (std::size_t length = 1; length <= kLongestRun; ++length) {
    runs.emplace_back(length, byte);
  }
  return runs;
}

const ChunkGroup kChunkGroups[] = {
    {"Spaces", runs_of(' ')},
    {"Tabs", runs_of('\t')},
    {"LineFeeds", runs_of('\n')},
    {"VerticalTabs", runs_of('\v')},
    {"FormFeeds", runs_of('\f')},
    {"CarriageReturns", runs_of('\r')},
    {"Zeros", runs_of('0')},
    {"Sevens", runs_of('7')},
    {"Letters", runs_of('a')},
    {"NulBytes", runs_of('\0')},
    {"HighBytes", runs_of('\x80')},
    // What a reader might be tempted to treat as more than bytes: the
    // byte-order marks of UTF-8 and of UTF-16 in both orders, a DOS line
    // end, the look of an escaped byte in a message and the quote around
    // the token there; and the signs alone.
    {"MarksAndSigns",
     {"\xef\xbb\xbf", "\xff\xfe", "\xfe\xff", "\r\n", "\\x", "'", "+", "-"}},
    // Either side of both ends of the range, with and without leading
    // zeros, and where a 32-bit or a 64-bit magnitude would wrap round to
    // a small one.
    {"EdgeNumbers",
     {"2147483647", "+2147483647", "2147483648", "+2147483648", "-2147483648",
      "-2147483649", "00000000002147483647", "+0002147483648",
      "-0000000002147483648", "-02147483649", "4294967296", "-4294967297",
      "18446744073709551621"}},
};

const std::vector<std::string> &all_chunks() {
  static const std::vector<std::string> chunks = [] {
    std::vector<std::string> all;
    for (const ChunkGroup &group : kChunkGroups) {
      all.insert(all.end(), group.chunks.begin(), group.chunks.end());
    }
    return all;
  }();
  return chunks;
}

// The input of across_block_end told with its padding in words, which
// escaped would fill the screen.
std::string told_across_block_end(const std::string &text, std::size_t before) {
  return "7, a space, " + std::to_string(kPaddingZeros) + " zeros and " +
         std::to_string(kReadBlock - before - 2 - kPaddingZeros) +
         " spaces, then " + shown_in_quotes(text) +
         ", the first block ending after " + std::to_string(before) +
         (before == 1 ? " byte" : " bytes") + " of it";
}

// The same for an input the model is asked about here. One whose rows it
// gives up on is left out: among the chunks, those are the runs of six
// sevens or more at the start of a positive number and the largest counts,
// which are run in their other places, after a minus or among digits that
// take them out of range.
bool agrees_with_model(const std::string &input, const std::string &told) {
  const Expected expected = model(input);
  return !can_be_run(expected) || agrees_with(input, expected, told);
}

// Where a run costs many times what it does natively (under qemu-user, or
// with the sanitizers' runtime), the cases below keep to a smaller bound.
bool runs_are_costly() {
  return !launcher_words().empty() || program_is_sanitized();
}

// Whether the exhaustive cases take a chunk: natively every one, and where
// runs are costly the runs only of one byte, of half a word, and of a word's
// eight bytes and one less and one more, which still take the word at a
// time loops to both their ends, beside every chunk that is not a run.
bool within_bound(const std::string &chunk) {
  constexpr std::size_t kWord = 8;
  const bool is_run =
      chunk.find_first_not_of(chunk.front()) == std::string::npos;
  return !runs_are_costly() || !is_run || chunk.size() == 1 ||
         chunk.size() == kWord / 2 ||
         (chunk.size() + 1 >= kWord && chunk.size() <= kWord + 1);
}

// The chunks that follow the first in the inputs of two.
const std::vector<std::string> &second_chunks() {
  static const std::vector<std::string> chunks = [] {
    std::vector<std::string> taken;
    std::copy_if(all_chunks().begin(), all_chunks().end(),
                 std::back_inserter(taken), within_bound);
    return taken;
  }();
  return chunks;
}

class FirstChunk : public ::testing::TestWithParam<ChunkGroup> {};

// Hands every input of one or two chunks whose first chunk is of the group
// to agrees, with that first chunk, until one disagrees.
template <typename Agrees>
void each_input_from(const ChunkGroup &group, Agrees agrees) {
  for (const std::string &first : group.chunks) {
    if (!within_bound(first)) {
      continue;
    }
    const auto agrees_followed_by = [&](const std::string &second) {
      return agrees(first, first + second);
    };
    if (!agrees(first, first) ||
        !std::all_of(second_chunks().begin(), second_chunks().end(),
                     agrees_followed_by)) {
      return;
    }
  }
}

// Every input of one or two chunks whose first chunk is of the group.
TEST_P(FirstChunk, AgreesWithModelFromInputStart) {
  each_input_from(GetParam(),
                  [](const std::string & /*first*/, const std::string &input) {
                    return agrees_with_model(input, shown_in_quotes(input));
                  });
}

// How the case below cuts the reads of an input that begins with first:
// all of first but its last byte in one read, then a byte at a time. Every
// token of the second chunk is then cut at each of its bytes, right after
// the whitespace or the sign that first may end in, and a token that runs
// on from first is cut there too. Where first is three bytes or more, its
// bytes from the third on stay in the block past the end of each read of
// one byte, where no scanning loop may look: a line feed counted there, or
// a digit taken, would show.
std::string cuts_after(const std::string &first) {
  return std::to_string(std::max<std::size_t>(first.size(), 2) - 1) + " 1";
}

// The same inputs with their reads cut.
TEST_P(FirstChunk, AgreesWithModelWithReadsCut) {
  const MemoryCopy library(short_writes_path());
  ASSERT_FALSE(library.path().empty()) << library.problem();
  each_input_from(GetParam(), [&library](const std::string &first,
                                         const std::string &input) {
    const Expected expected = model(input);
    return !can_be_run(expected) ||
           agrees_in_pieces(library, input, expected, cuts_after(first),
                            shown_in_quotes(input));
  });
}

// Each chunk of the group with the first block ending at each of its bytes,
// just before it and just after it, both where the input ends with it and
// where a line and a number follow; then, natively, each followed by every
// chunk, the block ending where the two meet. Where runs are costly, only
// the chunks within the bound, and no pairs.
TEST_P(FirstChunk, AgreesWithModelAcrossBlockEnd) {
  for (const std::string &first : GetParam().chunks) {
    if (!within_bound(first)) {
      continue;
    }
    for (const std::string &after : {std::string(), std::string("\n5")}) {
      const std::string text = first + after;
      const std::size_t last = after.empty() ? first.size() : first.size() + 1;
      for (std::size_t before = 0; before <= last; ++before) {
        if (!agrees_with_model(across_block_end(text, before),
                               told_across_block_end(text, before))) {
          return;
        }
      }
    }
  }
  if (runs_are_costly()) {
    return;
  }
  for (const std::string &first : GetParam().chunks) {
    for (const std::string &second : all_chunks()) {
      const std::string text = first + second;
      if (!agrees_with_model(across_block_end(text, first.size()),
                             told_across_block_end(text, first.size()))) {
        return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Differential, FirstChunk,
                         ::testing::ValuesIn(kChunkGroups),
                         [](const auto &info) { return info.param.name; });

// A walk through longer sequences of the chunks: each step inserts a chunk,
// removes one or puts another in its place, at a random place, so that the
// inputs keep between kFewestWalkChunks and kMostWalkChunks chunks and
// drift through their combinations. A walk across the block's end puts the
// end at a random byte of each input, or just before or after it.
constexpr std::size_t kFewestWalkChunks = 3;
constexpr std::size_t kMostWalkChunks = 16;
constexpr int kWalkSteps = 2000;
constexpr int kCostlyWalkSteps = 200;

struct Walk {
  const char *name;
  std::uint32_t seed;
  bool across_block_end;
  // Each input read in pieces of random sizes (draw_cuts).
  bool reads_cut = false;
};

void PrintTo(const Walk &walk, std::ostream *os) { *os << walk.name; }

const Walk kWalks[] = {
    {"FromInputStart", kSeed, false},
    {"FromInputStartOtherSeed", kSeed + 1, false},
    {"AcrossBlockEnd", kSeed + 2, true},
    {"AcrossBlockEndOtherSeed", kSeed + 3, true},
    {"FromInputStartReadsCut", kSeed + 4, false, true},
};

std::string joined(const std::vector<std::size_t> &walk) {
  std::string text;
  for (const std::size_t chunk : walk) {
    text += all_chunks()[chunk];
  }
  return text;
}

// A number from 0 to n - 1.
std::size_t below(std::mt19937 &random, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
}

void take_step(std::vector<std::size_t> &walk, std::mt19937 &random) {
  const std::size_t chunk = below(random, all_chunks().size());
  switch (below(random, 3)) {
  case 0:
    if (walk.size() < kMostWalkChunks) {
      walk.insert(walk.begin() +
                      static_cast<long>(below(random, walk.size() + 1)),
                  chunk);
      return;
    }
    break;
  case 1:
    if (walk.size() > kFewestWalkChunks) {
      walk.erase(walk.begin() + static_cast<long>(below(random, walk.size())));
      return;
    }
    break;
  default:
    break;
  }
  walk[below(random, walk.size())] = chunk;
}

// The reads of an input of a walk with reads cut: up to kMostCuts sizes
// of 1 to kLongestCut bytes, the last for every read after, so that long
// reads and shorter ones follow each other at random places of the input.
constexpr std::size_t kMostCuts = 8;
constexpr std::size_t kLongestCut = 12;

std::string draw_cuts(std::mt19937 &random) {
  std::string cuts = std::to_string(1 + below(random, kLongestCut));
  for (std::size_t more = below(random, kMostCuts); more > 0; --more) {
    cuts += " " + std::to_string(1 + below(random, kLongestCut));
  }
  return cuts;
}

class RandomWalk : public ::testing::TestWithParam<Walk> {};

TEST_P(RandomWalk, AgreesWithModel) {
  const Walk &walk = GetParam();
  std::optional<MemoryCopy> library;
  if (walk.reads_cut) {
    library.emplace(short_writes_path());
    ASSERT_FALSE(library->path().empty()) << library->problem();
  }
  std::mt19937 random(walk.seed);
  std::vector<std::size_t> chunks(kFewestWalkChunks);
  std::generate(chunks.begin(), chunks.end(),
                [&random] { return below(random, all_chunks().size()); });
  const int steps = runs_are_costly() ? kCostlyWalkSteps : kWalkSteps;
  for (int step = 0; step < steps; ++step) {
    std::vector<std::size_t> next;
    std::string input;
    std::string told;
    Expected expected;
    // A step to an input whose rows the model gives up on is taken again.
    do {
      next = chunks;
      take_step(next, random);
      const std::string text = joined(next);
      if (walk.across_block_end) {
        const std::size_t before = below(random, text.size() + 1);
        input = across_block_end(text, before);
        told = told_across_block_end(text, before);
      } else {
        input = text;
        told = shown_in_quotes(text);
      }
      expected = model(input);
    } while (!can_be_run(expected));
    chunks = next;
    const std::string step_told = "seed " + std::to_string(walk.seed) +
                                  ", step " + std::to_string(step) + ": " +
                                  told;
    if (!(library ? agrees_in_pieces(*library, input, expected,
                                     draw_cuts(random), step_told)
                  : agrees_with(input, expected, step_told))) {
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Differential, RandomWalk, ::testing::ValuesIn(kWalks),
                         [](const auto &info) { return info.param.name; });

// Inputs that arrive in pieces, each taken by a read of its own: the
// library cuts the reads of a regular file there, and a FIFO is fed a piece
// at a time, each once the program has read the one before. The pieces cut
// tokens where a scanning loop hands over to the next read.
const std::vector<std::vector<std::string>> kPieces = {
    // The line feeds of an earlier, longer read stay in the block past a
    // shorter one's end, right after the whitespace it ends in.
    {"1\n\n\n\n\n5 ", "7 ", "abc\n"},
    // A number cut off at a read's end goes on in the next one.
    {"1", "2\n"},
    {"-", "5 +", "3"},
    {"00", "0", "07 x"},
    {"21474836", "48 5"},
    // A bad token goes on in the next read as far as it is shown.
    {"ab", "c 5"},
    {"x", "yyyyyyyyyy", "yyyyyyyyyyyyyyyyyy 5"},
};

TEST(Differential, AgreesWithModelInPieces) {
  const MemoryCopy library(short_writes_path());
  ASSERT_FALSE(library.path().empty()) << library.problem();
  for (const std::vector<std::string> &pieces : kPieces) {
    std::string input;
    std::string cuts;
    std::string told;
    for (const std::string &piece : pieces) {
      input += piece;
      cuts += (cuts.empty() ? "" : " ") + std::to_string(piece.size());
      told += (told.empty() ? "" : " then ") + shown_in_quotes(piece);
    }
    const Expected expected = model(input);
    // Both ways are tried, so that a failure tells which of them show it.
    agrees_in_pieces(library, input, expected, cuts, told);
    SCOPED_TRACE(told + " through a FIFO");
    TempDir dir;
    FedProgram program(dir, Launch{});
    ASSERT_TRUE(program.ready()) << "the program did not open the FIFO";
    for (const std::string &piece : pieces) {
      // A program that stops at a bad token leaves the rest unread.
      Fed fed = program.send({{piece}});
      if (fed == Fed::kAll) {
        fed = program.wait_taken();
      }
      ASSERT_NE(fed, Fed::kNotTaken)
          << "the program did not read " << shown_in_quotes(piece);
      if (fed == Fed::kReaderLeft) {
        break;
      }
    }
    const Outcome got = program.finish();
    EXPECT_TRUE(ended_with(got, expected.status, expected.out));
    EXPECT_TRUE(file_holds(dir / kOutput, expected.output)) << "by the model";
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
}

} // namespace
} // namespace xrows_test
