// Size-rotated log files and their housekeeping.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "core/failure.h"
#include "core/format.h"
#include "logger/internal.h"
#include "logger/logger.h"

namespace orvo::logger {

namespace fs = std::filesystem;

namespace {

// Reads errno at the time of the call, so it has to run before anything else that may change
// errno, such as a close.
std::system_error sysError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// write may accept only part of the text, so the rest is sent again until none is left. An error
// midway leaves the part already written in the file.
void writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 does not set errno; without EIO a stale value would be reported.
      if (n == 0) errno = EIO;
      throw sysError("write " + path);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// lstat does not follow links, so a dangling symbolic link counts as an existing name too.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A rotated generation of `base`: base.YYYYMMDD_HHMMSS, optionally "_N" when several
// rotations fell into one second, optionally ".gz".
bool isGeneration(std::string_view name, std::string_view base, bool* gz) {
  // With base "log", "log.20000101_000000_001.gz" passes: ".gz" is cut off, the 15 characters of
  // the stamp fit, and "_001" remains. "log.bak" is too short. `*gz` is meaningful only when the
  // result is true.
  if (!name.starts_with(base) || name.size() <= base.size() || name[base.size()] != '.')
    return false;
  std::string_view rest = name.substr(base.size() + 1);
  *gz = rest.ends_with(".gz");
  if (*gz) rest.remove_suffix(3);
  if (rest.size() < 15 || !allDigits(rest.substr(0, 8)) || rest[8] != '_' ||
      !allDigits(rest.substr(9, 6)))
    return false;
  rest.remove_prefix(15);
  return rest.empty() || (rest[0] == '_' && allDigits(rest.substr(1)));
}

// Compresses `src` into `dst` (created or truncated) at the fastest level; a failed
// attempt leaves no `dst` behind.
void gzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw sysError("open " + src);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Built before the close below, which could overwrite errno.
    auto err = sysError("open " + dst);
    ::close(in);
    throw err;
  }
  std::string failure;
  // From here gzclose also closes `out`; only when gzdopen fails does the descriptor have to be
  // closed separately.
  gzFile gz = gzdopen(out, "wb1");
  if (gz == nullptr) {
    ::close(out);
    failure = "gzip " + dst + ": cannot start compression";
  } else {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = Sprintf("read %s: %s", src, std::strerror(errno));
        break;
      }
      if (n == 0) break;
      if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
        int code;
        failure = Sprintf("gzip %s: %s", dst, gzerror(gz, &code));
        break;
      }
    }
    // Closing writes out what zlib still buffers, so a full disk may show up only here. An earlier
    // failure keeps its own message.
    int rc = gzclose(gz);
    if (failure.empty() && rc != Z_OK) {
      failure = Sprintf("gzip %s: %s", dst, rc == Z_ERRNO ? std::strerror(errno) : zError(rc));
    }
  }
  ::close(in);
  if (!failure.empty()) {
    ::unlink(dst.c_str());
    Raise(failure);
  }
}

}  // namespace

std::string detail::makeDir(const std::string& path) {
  std::error_code ec;
  fs::path dir = fs::absolute(path, ec);
  if (ec) throw std::system_error(ec, "abs " + path);
  dir = dir.lexically_normal();
  // A trailing slash leaves an empty last component: "/a/b/" becomes "/a/b". The root has no
  // relative part and stays as it is.
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  fs::create_directories(dir, ec);
  if (ec) throw std::system_error(ec, "mkdir " + dir.string());
  return dir.string();
}

// Values of zero or less select the defaults. The directory is made before the handler is
// constructed, so a failure there starts no thread.
std::shared_ptr<rotatedHandler> RotatedHandler(const std::string& dir, int64_t split,
                                               int64_t keep) {
  return std::shared_ptr<rotatedHandler>(
      new rotatedHandler(detail::makeDir(dir), split > 0 ? split : 10 << 20, keep > 0 ? keep : 10));
}

// The thread enters housekeep() right away, and members are initialized in declaration order, so
// those it uses have to be declared ahead of `worker_`.
rotatedHandler::rotatedHandler(std::string dir, int64_t split, int64_t keep)
    : dir_(std::move(dir)), split_(split), keep_(keep), worker_([this] { housekeep(); }) {}

rotatedHandler::~rotatedHandler() { Close(); }

// May be called again: the map is then empty and the thread already joined. Paths still queued are
// worked off before the thread ends, so the join waits for their compression.
void rotatedHandler::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& [base, fd] : fhm_) ::close(fd);
    fhm_.clear();
  }
  {
    std::lock_guard lock(hkmu_);
    hkclosed_ = true;
  }
  hkcv_.notify_all();
  // After a permission error the housekeeping thread itself may close its handler.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void rotatedHandler::Emit(LogItem& item) {
  std::string base = "log";
  item.Lock();
  // "basename" is a setting, not content. It is erased before the text is built, even when it is
  // blank or not a string and "log" is used.
  if (auto it = item.Attr.find("basename"); it != item.Attr.end()) {
    if (auto s = std::get_if<std::string>(&it->second)) {
      size_t from = s->find_first_not_of(" \t\r\n\v\f");
      if (from != std::string::npos)
        base = s->substr(from, s->find_last_not_of(" \t\r\n\v\f") + 1 - from);
    }
    item.Attr.erase(it);
  }
  item.Unlock();
  // Formatting happens before `mu_` is taken, so it does not hold up other threads.
  const std::string text = detail::entryText(item);

  // Kept apart because a failed rotation comes after the entry was written; only a failed write
  // sends the entry to standard error as well.
  std::exception_ptr failed, rotation;
  bool closed;
  {
    // Held across opening, writing and rotating, so entries do not mix and no thread writes to a
    // descriptor that another has just closed.
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) {
      try {
        writeAll(openFile(base), text, dir_ + "/" + base);
      } catch (...) {
        failed = std::current_exception();
      }
      if (!failed) {
        try {
          rotateIfFull(base);
        } catch (...) {
          rotation = std::current_exception();
        }
      }
    }
  }
  // Reported outside the lock: a permission error closes this handler.
  onErr(failed);
  onErr(rotation);
  // An entry that found no file is not lost: it goes to standard error.
  if (closed || failed) LogLine(text);
}

// Called with `mu_` held. The base may name a subdirectory, as in "sub/app", so the parent is
// created first.
int rotatedHandler::openFile(const std::string& base) {
  if (auto it = fhm_.find(base); it != fhm_.end()) return it->second;
  const fs::path path = fs::path(dir_) / base;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw std::system_error(ec, "mkdir " + path.parent_path().string());
  // O_APPEND continues a file that is already there instead of overwriting it from the start.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw sysError("open " + path.string());
  fhm_[base] = fd;
  return fd;
}

void rotatedHandler::rotateIfFull(const std::string& base) {
  const std::string path = (fs::path(dir_) / base).string();
  // Relies on openFile having entered `base` under the same lock.
  int fd = fhm_.at(base);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw sysError("stat " + path);
  // Checked after the write, so a file may exceed the limit by part of its last entry. With a
  // limit of 1000, ten entries of 100 bytes rotate right after the tenth.
  if (st.st_size < split_) return;
  // From here on the next entry opens a fresh file, whatever fails below.
  fhm_.erase(base);
  if (::close(fd) != 0) throw sysError("close " + path);
  // Later rotations within the same second get "_001", "_002"... so that no generation
  // overwrites another and the names keep their order, even once older ones were pruned.
  const std::string stamp = detail::fileStamp(std::chrono::system_clock::now());
  seq_ = stamp == last_stamp_ ? seq_ + 1 : 0;
  last_stamp_ = stamp;
  std::string moved;
  // Steps past names already in use, for example from an earlier run, compressed or not, since
  // rename would silently replace an existing file.
  for (;; ++seq_) {
    moved = path + "." + stamp + (seq_ > 0 ? Sprintf("_%03d", seq_) : "");
    if (!exists(moved) && !exists(moved + ".gz")) break;
  }
  if (::rename(path.c_str(), moved.c_str()) != 0) throw sysError("rename " + path);
  {
    std::lock_guard lock(hkmu_);
    hkch_.push_back(path);
  }
  hkcv_.notify_one();
}

void rotatedHandler::housekeep() {
  for (;;) {
    std::string path;
    {
      std::unique_lock lock(hkmu_);
      hkcv_.wait(lock, [this] { return hkclosed_ || !hkch_.empty(); });
      // Woken with nothing queued means closed; as long as paths remain, they are handled first.
      if (hkch_.empty()) return;
      // Taken out under the lock, while tidy runs without it, so logging threads can queue further
      // paths during a compression.
      path = std::move(hkch_.front());
      hkch_.pop_front();
    }
    try {
      tidy(path);
    } catch (...) {
      // An exception leaving the thread function would terminate the process.
      onErr(std::current_exception());
    }
  }
}

// Compresses every uncompressed generation of `path` and removes the oldest archives until
// fewer than `keep_` remain.
void rotatedHandler::tidy(const std::string& path) {
  const fs::path p(path);
  const std::string base = p.filename().string();
  // '.' sorts before '_', so "<stamp>.gz" precedes "<stamp>_001.gz", matching the order of
  // rotation.
  std::set<std::string> archives;  // ascending byte order: oldest first
  std::vector<std::string> plain;
  for (const fs::directory_entry& e : fs::directory_iterator(p.parent_path())) {
    bool gz;
    if (!isGeneration(e.path().filename().string(), base, &gz)) continue;
    if (gz) {
      archives.insert(e.path().string());
    } else {
      plain.push_back(e.path().string());
    }
  }
  for (const std::string& f : plain) {
    const std::string gz = f + ".gz";
    try {
      gzipFile(f, gz);
    } catch (...) {
      onErr(std::current_exception());  // stays for a later pass
      continue;
    }
    archives.insert(gz);
    // The source goes only after its archive is complete.
    if (::unlink(f.c_str()) != 0) onErr(std::make_exception_ptr(sysError("remove " + f)));
  }
  // The live file counts as one of `keep_`: with 3, two archives remain.
  while (static_cast<int64_t>(archives.size()) >= keep_) {
    auto oldest = archives.begin();
    if (::unlink(oldest->c_str()) != 0 && errno != ENOENT)
      onErr(std::make_exception_ptr(sysError("remove " + *oldest)));
    // Dropped from the set even if unlink failed, so the loop always ends.
    archives.erase(oldest);
  }
}

// A null pointer means no error, so callers pass theirs unconditionally. Must be called without
// `mu_`, which closing this handler takes.
void rotatedHandler::onErr(const std::exception_ptr& err) {
  if (!err) return;
  std::string text = "ERROR: kelp: " + ErrorText(err) + "\n";
  if (detail::isPermission(err)) {
    LogLine(text);
    detail::replaceAfterPermissionError(this);
    return;
  }
  for (const std::string& f : detail::callerFrames(SIZE_MAX)) text += "   " + f + "\n";
  LogLine(text);
}

}  // namespace orvo::logger
