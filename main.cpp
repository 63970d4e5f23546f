// SPDX-License-Identifier: MIT
// xrows: for each whole number in dataIn.txt, write a row of that many
// letter x to dataOut.txt.
//
// The program works on file descriptors rather than streams: every read and
// write is checked where it happens, and so is the close of the output; the
// closes whose failure can lose nothing say why they are not checked. Each
// row leaves in a single write call when it is no longer than 1 MiB, and the
// output file can be compared with the input before it is emptied.

// Files of 2 GiB and more need 64-bit file offsets, which a 32-bit build
// uses only when asked before the first system header.
#ifndef _FILE_OFFSET_BITS
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#define _FILE_OFFSET_BITS 64
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

static_assert(sizeof(off_t) == sizeof(std::int64_t),
              "file offsets must be 64 bits wide");

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

constexpr const char *kInputName = "dataIn.txt";
constexpr const char *kOutputName = "dataOut.txt";
constexpr const char *kNullDevice = "/dev/null";
constexpr mode_t kNewFileMode = 0666;

constexpr const char *kCannotOpenInput = "Could not open input file";
constexpr const char *kCannotOpenOutput = "Could not open output file";
constexpr const char *kCannotReadInput = "Could not read input file";
constexpr const char *kCannotWriteOutput = "Could not write output file";
constexpr const char *kDone =
    "Please check the file called 'dataOut.txt' for content.";

// Large blocks keep system calls few. Long rows go out in 1 MiB calls,
// which ext4 takes fastest.
constexpr std::size_t kReadBlock = std::size_t{128} * 1024;
constexpr std::size_t kRowBlock = std::size_t{1024} * 1024;

// A bad token is shown by at most this many of its first bytes.
constexpr std::size_t kShownTokenBytes = 20;

// The size of the buffer for a console message: room for the longest, the
// fixed words, every shown byte as \xHH, "..." and a line number of twenty
// digits, with space to spare.
constexpr std::size_t kMessageBufferSize = 256;

// Largest magnitudes of a signed 32-bit count.
constexpr std::uint64_t kLargestPositive = 2147483647;
constexpr std::uint64_t kLargestNegativeMagnitude = 2147483648;

// Stands after the bytes of the block, so that the scanning loops stop at
// its end without a bounds check: it is neither whitespace nor a digit. The
// input may hold the same byte; only its place, at the block's end, tells
// the sentinel apart, and the loops that stop at it look at that place.
constexpr unsigned char kSentinel = 0;

// The first bytes of a token, kept in case it has to be shown. seen counts
// the token's bytes, but stops one past the number kept: that is enough to
// tell whether the token is longer than what is shown. Only the first seen
// bytes of kept are ever read, so kept needs no clearing.
struct Token {
  std::uint64_t line = 0;
  std::size_t seen = 0;
  unsigned char kept[kShownTokenBytes];
};

std::size_t kept_size(const Token &token) {
  return std::min(token.seen, kShownTokenBytes);
}

bool longer_than_kept(const Token &token) {
  return token.seen > kShownTokenBytes;
}

// The input, a block at a time. block holds kReadBlock bytes and the
// sentinel after the last one read.
struct Input {
  int fd = -1;
  unsigned char *block = nullptr;
  const unsigned char *next = nullptr; // the first byte not yet scanned
  const unsigned char *end = nullptr;  // where the sentinel stands
  bool ended = false;
  bool failed = false;
  std::uint64_t line = 1;
  Token token; // the one being read
};

// What one read of a number gives: a count, the end of the input, or why
// reading stopped before the end. The conversion ends with one of the same,
// other than a count, or with a row that could not be written.
enum class Result {
  kCount,
  kEnd,
  kNotWholeNumber,
  kOutOfRange,
  kReadError,
  kWriteFailed
};

// The bytes of a bad token are in Input::token.
struct Reading {
  Result result;
  std::size_t row_length; // for a count
};

Reading counted(std::size_t row_length) { return {Result::kCount, row_length}; }

Reading end_of_input() { return {Result::kEnd, 0}; }

Reading stopped(Result why) { return {why, 0}; }

Reading read_failed() { return stopped(Result::kReadError); }

// kRowBlock letters x and then a line feed: its last n + 1 bytes are a whole
// row of n, so a row up to the block's length and its line feed leave in one
// write. The x are filled in only as far as the longest row so far needs,
// from the end backwards, so a run of short rows touches one page of it.
struct RowBlock {
  char bytes[kRowBlock + 1];
  std::size_t filled; // letters x before the line feed
};

struct Output {
  int fd = -1;
  RowBlock *row_block = nullptr; // where the rows are written from
  // A regular file can be cut back to its whole rows after a failed write.
  bool can_be_cut = false;
  // The byte offset where the next row begins: the size of the rows
  // written in full so far.
  off_t next_row_offset = 0;
};

// The blocks live in static storage rather than on the stack, which may be
// small (ulimit -s); zero-filled by the loader, they need no construction,
// and their pages cost nothing until they are used.
unsigned char input_block[kReadBlock + 1];
RowBlock row_block;

// A message for the console, built in place so that none needs the heap.
struct Message {
  char text[kMessageBufferSize];
  std::size_t size = 0;
};

// Takes the result of a call whose failure changes nothing, so that every
// such call says so the same way. A cast to void would not do: g++ still
// warns of a result that the C library marks warn_unused_result, as it
// marks ftruncate's under _FORTIFY_SOURCE.
template <typename Value> void ignore_result(Value /*unused*/) {}

void append(Message &message, std::string_view more) {
  const std::size_t room = kMessageBufferSize - message.size;
  const std::size_t taken = std::min(more.size(), room);
  std::memcpy(message.text + message.size, more.data(), taken);
  message.size += taken;
}

void append_number(Message &message, std::uint64_t number) {
  constexpr std::size_t kMostDigits = 20; // of a 64-bit number
  char digits[kMostDigits];
  std::size_t first = sizeof digits;
  do {
    digits[--first] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  append(message, std::string_view(digits + first, sizeof digits - first));
}

bool is_whitespace(unsigned char c) {
  // Tab, line feed, vertical tab, form feed and carriage return are 9 to 13.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// One comparison of the unsigned difference. Written as two comparisons,
// c >= '0' && c <= '9', it costs about 4.8 more instructions per number
// under callgrind (95.01 against 90.21 on rows of 0 to 100, built by g++
// version 12).
bool is_digit(unsigned char c) {
  return static_cast<unsigned>(c - '0') <= '9' - '0';
}

// Hands every byte to fd, carrying on after short writes and interruptions.
// size is never 0, so no empty write is made. g++ 12.2 inlines it with or
// without the attribute; but without it, in the release build (-O3 with
// _FORTIFY_SOURCE=2), the conversion loop it is inlined into runs one
// instruction more per number under callgrind: 91.21 against 90.21 on rows
// of 0 to 100. At -O2, at -O3 without _FORTIFY_SOURCE and under clang 14 the
// attribute changes nothing.
[[gnu::always_inline]] inline bool write_all(int fd, const char *bytes,
                                             std::size_t size) {
  for (;;) {
    const ssize_t written = write(fd, bytes, size);
    if (written == static_cast<ssize_t>(size)) {
      return true;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // A write that moves nothing would be retried forever; like a full
    // device, it ends the output.
    if (written <= 0) {
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Writes the words and a line feed to standard output in one call. Nothing
// is buffered, so a true result means the message has been handed over.
bool say(std::string_view words) {
  Message message;
  append(message, words);
  append(message, "\n");
  return write_all(STDOUT_FILENO, message.text, message.size);
}

// The status is the failure's whether or not the message gets out.
int fail(std::string_view message) {
  ignore_result(say(message));
  return kFailure;
}

// A reader that leaves early or a limit on file size would otherwise end the
// process by a signal, with no message. Ignored, they make the write fail
// with EPIPE or EFBIG, which takes the usual way out. Every other signal
// keeps the disposition the program was started with: an interrupt ends a
// run unless whoever started it ignores interrupts (sh -c 'xrows &').
void ignore_signals_of_failed_writes() {
  // signal() fails only for a signal number that does not exist.
  ignore_result(std::signal(SIGPIPE, SIG_IGN));
  ignore_result(std::signal(SIGXFSZ, SIG_IGN));
}

// A file opened while descriptor 0, 1 or 2 is closed would take that number,
// and a message meant for the console could then land in it. Each closed one
// gets /dev/null, opened in the direction opposite to its use, so that using
// it still fails as it would have.
bool occupy_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // F_GETFD fails only on a descriptor that is not open.
    if (fcntl(fd, F_GETFD) >= 0) {
      continue;
    }
    // The new descriptor stays open for the rest of the run; that is its job.
    const int direction = fd == STDIN_FILENO ? O_WRONLY : O_RDONLY;
    const int occupied = open(kNullDevice, direction);
    if (occupied != fd) {
      return false;
    }
  }
  return true;
}

// A directory opens for reading but holds no text, so it counts as an input
// that cannot be opened. What fstat tells is kept for the output's check.
// O_NOCTTY keeps a terminal given as either file from becoming the
// controlling terminal.
int open_input(struct stat &status) {
  const int fd = open(kInputName, O_RDONLY | O_NOCTTY);
  if (fd < 0) {
    return -1;
  }
  if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    // Nothing was read through it, so its close has nothing to lose.
    ignore_result(close(fd));
    return -1;
  }
  return fd;
}

bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether writing the output would spoil reading the input. Reading and
// writing a character device (a terminal, /dev/null) are independent
// streams, so it may stand for both. A regular file would be emptied before
// it is read, a FIFO would give back the program's own rows, and a block
// device would have its numbers overwritten; two nodes of one block device
// are one device.
bool spoils_input(const struct stat &input, const struct stat &output) {
  if (S_ISCHR(input.st_mode) && S_ISCHR(output.st_mode)) {
    return false;
  }
  if (S_ISBLK(input.st_mode) && S_ISBLK(output.st_mode)) {
    return input.st_rdev == output.st_rdev;
  }
  return same_inode(input, output);
}

// The output may be neither the input under another name nor the regular
// file that standard output writes to, where the message would overwrite
// rows.
bool refused_output(const struct stat &input, const struct stat &output,
                    const struct stat &console) {
  return spoils_input(input, output) ||
         (S_ISREG(console.st_mode) && same_inode(console, output));
}

// The output is first created with O_EXCL: a file this run creates is
// neither the input nor standard output's, and it is empty, so it needs no
// emptying, which on ext4 would cost writing the file back at its close.
// A file that is there already is judged before it is opened for writing,
// so that a refused file is never opened that way, and judged again once it
// is open, in case another file took the name in between. It is opened
// without truncation and emptied only once it has passed.
bool open_output_apart_from(const struct stat &input, Output &out) {
  out.fd =
      open(kOutputName, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, kNewFileMode);
  if (out.fd >= 0) {
    out.can_be_cut = true;
    return true;
  }
  // fstat promises nothing of a buffer it fails to fill, so a console that
  // cannot be examined is cleared again, to be taken for no file at all.
  struct stat console {};
  if (fstat(STDOUT_FILENO, &console) != 0) {
    console = {};
  }
  struct stat status {};
  if (stat(kOutputName, &status) == 0 &&
      refused_output(input, status, console)) {
    return false;
  }
  const int fd = open(kOutputName, O_WRONLY | O_CREAT | O_NOCTTY, kNewFileMode);
  if (fd < 0) {
    return false;
  }
  if (fstat(fd, &status) != 0 || refused_output(input, status, console) ||
      (S_ISREG(status.st_mode) && ftruncate(fd, 0) != 0)) {
    // Nothing was written through it, so its close has nothing to lose.
    ignore_result(close(fd));
    return false;
  }
  out.fd = fd;
  out.can_be_cut = S_ISREG(status.st_mode);
  return true;
}

bool refill(Input &in) {
  if (in.ended) {
    return false;
  }
  for (;;) {
    const ssize_t got = read(in.fd, in.block, kReadBlock);
    if (got > 0) {
      in.next = in.block;
      in.end = in.block + got;
      in.block[got] = kSentinel;
      return true;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // The end is final: a terminal or a FIFO could deliver more after it,
    // but the input has been declared complete, so no later call reads
    // again. A failure is kept for the caller to report.
    if (got == 0) {
      in.ended = true;
    } else {
      in.failed = true;
    }
    return false;
  }
}

// Gives the first byte from p on that is not the given byte. Runs of spaces
// and of leading zeros can be long, so it compares eight bytes at a time
// where it can.
const unsigned char *skip_run(const unsigned char *p, const unsigned char *end,
                              unsigned char byte) {
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  constexpr std::uint64_t kEveryByte = 0x0101010101010101U;
  const std::uint64_t eight = kEveryByte * byte;
  while (static_cast<std::size_t>(end - p) >= kWord) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, kWord);
    if (word != eight) {
      break;
    }
    p += kWord;
  }
  // The sentinel after the block is neither a space nor a zero.
  while (*p == byte) {
    ++p;
  }
  return p;
}

// Moves past whitespace, counting lines. True when a byte that is not
// whitespace is next; false at the end of the input or a failed read.
bool skip_whitespace(Input &in) {
  for (;;) {
    const unsigned char *p = in.next;
    for (;;) {
      // One line feed between numbers is the common case: the word at a
      // time loop is entered only for a space.
      if (*p == ' ') {
        p = skip_run(p, in.end, ' ');
      }
      if (*p == '\n') {
        ++in.line;
      } else if (!is_whitespace(*p)) {
        break;
      }
      ++p;
    }
    in.next = p;
    if (p < in.end) {
      return true;
    }
    if (!refill(in)) {
      return false;
    }
  }
}

// Adds the bytes from `from` up to `to` to the token: they are kept as far
// as there is room, and counted as seen.
void keep(Token &token, const unsigned char *from, const unsigned char *to) {
  const auto size = static_cast<std::size_t>(to - from);
  if (token.seen < kShownTokenBytes) {
    std::memcpy(token.kept + token.seen, from,
                std::min(size, kShownTokenBytes - token.seen));
  }
  token.seen = std::min(token.seen + size, kShownTokenBytes + 1);
}

// At the end of the block in the middle of the input's token: keeps what the
// block holds of it, from start, and reads the next block, where the token
// goes on. False when the input ends or fails there.
bool carry_token_over(Input &in, const unsigned char *&start,
                      const unsigned char *&p) {
  keep(in.token, start, p);
  in.next = in.end;
  if (!refill(in)) {
    return false;
  }
  start = p = in.block;
  return true;
}

// Reads the rest of a bad token up to whitespace or the end, as far as it is
// shown; past that nothing more of the input is read.
Reading stop_at_bad_token(Input &in, Result why) {
  Token &token = in.token;
  while (!longer_than_kept(token)) {
    if (in.next == in.end && !refill(in)) {
      if (in.failed) {
        return read_failed();
      }
      break;
    }
    const unsigned char *byte = in.next;
    if (is_whitespace(*byte)) {
      break;
    }
    keep(token, byte, byte + 1);
    ++in.next;
  }
  return stopped(why);
}

// Reads one token: an optional sign, then decimal digits, ending just before
// the first byte that cannot go on with it. The row length is the count, or
// zero for a negative one. Leading zeros may run on for any length; once the
// magnitude is past the limit for its sign the number is out of range, and
// the rest of it is read as a bad token is, so that an endless run of digits
// still gets its verdict. Digits and whitespace are scanned in tight loops
// within the block; only its end needs more.
Reading read_number(Input &in) {
  if (!skip_whitespace(in)) {
    return in.failed ? read_failed() : end_of_input();
  }
  Token &token = in.token;
  token.line = in.line;
  token.seen = 0;
  const unsigned char *start = in.next;
  const unsigned char *p = start;
  const bool negative = *p == '-';
  // Most numbers begin with a digit; only the others are looked at for a
  // sign.
  if (!is_digit(*p)) {
    if (*p == '-' || *p == '+') {
      ++p;
      if (p == in.end && !carry_token_over(in, start, p)) {
        return in.failed ? read_failed()
                         : stop_at_bad_token(in, Result::kNotWholeNumber);
      }
    }
    if (!is_digit(*p)) {
      keep(token, start, p);
      in.next = p;
      return stop_at_bad_token(in, Result::kNotWholeNumber);
    }
  }
  const std::uint64_t limit =
      negative ? kLargestNegativeMagnitude : kLargestPositive;
  std::uint64_t magnitude = 0;
  for (;;) {
    // Leading zeros add nothing to the magnitude.
    if (*p == '0' && magnitude == 0) {
      p = skip_run(p, in.end, '0');
    }
    while (is_digit(*p)) {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
      ++p;
      if (magnitude > limit) {
        keep(token, start, p);
        in.next = p;
        return stop_at_bad_token(in, Result::kOutOfRange);
      }
    }
    if (p != in.end) {
      break;
    }
    if (!carry_token_over(in, start, p)) {
      // A read that fails right after the digits leaves the number
      // unfinished: it might have gone on.
      if (in.failed) {
        return read_failed();
      }
      break;
    }
  }
  in.next = p;
  return counted(negative ? 0 : static_cast<std::size_t>(magnitude));
}

// Makes sure the block ends in at least that many x before its line feed.
void fill_row_block(RowBlock &row_block, std::size_t letters) {
  if (letters > row_block.filled) {
    std::memset(row_block.bytes + (kRowBlock - letters), 'x',
                letters - row_block.filled);
    row_block.filled = letters;
  }
}

// Writes a row of `length` letters x and its line feed: the last length + 1
// bytes of the block. A row no longer than the x already filled in, the
// common case, needs nothing but that write. A longer one fills in the x
// it needs first, and a row longer than the block goes out a block at a
// time before it, so that the line feed leaves with the last part.
bool write_row(int fd, RowBlock &row_block, std::size_t length) {
  if (length <= row_block.filled) {
    return write_all(fd, row_block.bytes + (kRowBlock - length), length + 1);
  }
  fill_row_block(row_block, std::min(length, kRowBlock));
  for (; length > kRowBlock; length -= kRowBlock) {
    if (!write_all(fd, row_block.bytes, kRowBlock)) {
      return false;
    }
  }
  return write_all(fd, row_block.bytes + (kRowBlock - length), length + 1);
}

// Adds a row to the output. A write that fails part way through the row
// leaves the file ending in a row of the wrong length, so a regular file is
// then cut back to its whole rows.
bool append_row(Output &out, std::size_t length) {
  if (write_row(out.fd, *out.row_block, length)) {
    out.next_row_offset += static_cast<off_t>(length) + 1;
    return true;
  }
  // Should the cutting back fail too, nothing more can be done and nothing
  // else reported: the write has failed either way.
  if (out.can_be_cut) {
    ignore_result(ftruncate(out.fd, out.next_row_offset));
  }
  return false;
}

// Writes one row per count, each handed to the file before the next token is
// read, until the input ends or a read yields no count.
Result convert(Input &in, Output &out) {
  for (;;) {
    const Reading reading = read_number(in);
    if (reading.result != Result::kCount) {
      return reading.result;
    }
    if (!append_row(out, reading.row_length)) {
      return Result::kWriteFailed;
    }
  }
}

// Bytes outside the printable ASCII range are shown as \xHH, so that no
// control byte from the input reaches the terminal. The backslash and the
// quote are escaped too: otherwise \x80 could be four bytes of the input,
// and a quote would seem to end the token early.
void append_shown_byte(Message &message, unsigned char byte) {
  constexpr unsigned char kFirstShown = 0x21;
  constexpr unsigned char kLastShown = 0x7e;
  constexpr const char *kHexDigits = "0123456789abcdef";
  if (byte >= kFirstShown && byte <= kLastShown && byte != '\\' &&
      byte != '\'') {
    const char shown = static_cast<char>(byte);
    append(message, std::string_view(&shown, 1));
    return;
  }
  const char escaped[] = {'\\', 'x', kHexDigits[byte >> 4U],
                          kHexDigits[byte & 0xfU]};
  append(message, std::string_view(escaped, sizeof escaped));
}

// The message for why reading stopped, naming the token read last.
Message describe_stop(Result why, const Token &token) {
  Message message;
  append(message, kCannotReadInput);
  if (why == Result::kReadError) {
    return message;
  }
  append(message, ": '");
  for (std::size_t i = 0; i < kept_size(token); ++i) {
    append_shown_byte(message, token.kept[i]);
  }
  if (longer_than_kept(token)) {
    append(message, "...");
  }
  append(message, "' on line ");
  append_number(message, token.line);
  append(message, why == Result::kOutOfRange ? " is out of range"
                                             : " is not a whole number");
  return message;
}

} // namespace

int main() {
  // Without a descriptor for /dev/null the program cannot keep its files
  // apart from the console, and there is nowhere safe to say so.
  if (!occupy_closed_standard_descriptors()) {
    return kFailure;
  }
  ignore_signals_of_failed_writes();
  struct stat input_status {};
  Input in;
  // An empty block to begin with: its sentinel is the loader's zero.
  in.block = input_block;
  in.next = in.end = in.block;
  Output out;
  // No x yet, and the line feed that every row ends with.
  row_block.bytes[kRowBlock] = '\n';
  out.row_block = &row_block;
  in.fd = open_input(input_status);
  if (in.fd < 0) {
    return fail(kCannotOpenInput);
  }
  if (!open_output_apart_from(input_status, out)) {
    return fail(kCannotOpenOutput);
  }
  const Result ending = convert(in, out);
  if (ending == Result::kWriteFailed) {
    return fail(kCannotWriteOutput);
  }
  // Nothing of the input can be lost, so how its close ends does not matter.
  ignore_result(close(in.fd));
  if (close(out.fd) != 0) {
    return fail(kCannotWriteOutput);
  }
  if (ending != Result::kEnd) {
    const Message stop = describe_stop(ending, in.token);
    return fail(std::string_view(stop.text, stop.size));
  }
  return say(kDone) ? kSuccess : kFailure;
}
