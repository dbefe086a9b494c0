// Replacing a file so that a crash leaves the old content or the new, never a mix and never
// nothing: the new bytes go to a temporary file beside the target, which takes the old file's
// permission bits, owner and group (as far as this process may give them; a new file is given
// to the directory's owner as created_file.hpp says) and extended attributes (its ACL among
// them), is flushed to disk
// and renamed over the target; then the directory is flushed, so that the rename itself
// survives a crash. Through a symbolic link, the link's target is replaced. A target that no
// rename can replace (a file mounted on its own, as containers bind-mount one) has the new bytes
// written over it where it stands, from a complete copy kept beside it until that is done.
//
//   replace_file("page.html", html);                       // a text in one piece
//   replace_file(path, [&](int fd, int) { return stream_into(fd); });
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velkin_state_store {

// Writes the whole new content to `fd`, a new empty file. `replaced` is the file being replaced,
// open for reading, or -1 when there is none. Failure: "{} (os error {})".
using ContentWriter = std::function<std::expected<void, std::string>(int fd, int replaced)>;

// `mode` is for a file that does not exist yet (less the umask). Failure: "{} (os error {})";
// the target is then as it was.
[[nodiscard]] std::expected<void, std::string> replace_file(const std::string& path, const ContentWriter& write,
                                                            mode_t mode = 0666);
[[nodiscard]] std::expected<void, std::string> replace_file(const std::string& path, std::string_view content,
                                                            mode_t mode = 0666);

// A replacement begun: the temporary made beside the target (with the old file's permission
// bits, owner, group and attributes), to be written through fd() and then installed. One that
// is not installed is removed.
class Replacement {
 public:
  // Failure: "{} (os error {})".
  [[nodiscard]] static std::expected<Replacement, std::string> begin(const std::string& path, mode_t mode = 0666);
  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

  [[nodiscard]] int fd() const { return fd_; }
  // The file being replaced, open for reading, or -1 when there is none.
  [[nodiscard]] int replaced() const { return replaced_; }
  // Flushes the temporary, renames it over the target and flushes the directory; over a target
  // that cannot be renamed over, writes it in place.
  [[nodiscard]] std::expected<void, std::string> install();

 private:
  Replacement(std::string target, std::string temporary, int fd, int replaced)
      : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd), replaced_(replaced) {}
  std::string target_, temporary_;
  int fd_, replaced_;
  bool installed_ = false;
};

// Removes the temporaries that a writer killed in the middle of replacing `path` left behind.
// Only for a caller that no other writer of `path` can run beside (one holding its lock).
void remove_stale_temporaries(const std::string& path);
// Finishes a write in place that a crash interrupted, from the complete copy kept beside the
// target. For the same callers.
void restore_interrupted_write(const std::string& path);

// The directory part of a path: "." for a bare name, "/" for one in the root.
[[nodiscard]] std::string directory_of(const std::string& path);

// The file a path finally names, following symbolic links (at most 40, like the kernel).
[[nodiscard]] std::expected<std::string, std::string> resolve_links(std::string path);

}  // namespace velkin_state_store
