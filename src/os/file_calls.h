// The few calls natjoin makes of the operating system for its files, one
// small set per host: file_calls_posix.cc and file_calls_windows.cc, of which
// CMake builds the host's. Each returns -1 (or false) and leaves errno set on
// failure. Private to src/os (files.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/files.h"

namespace natjoin::os {

struct file_status {
  bool regular = false;
  std::uint64_t size = 0;
  file_identity identity;
};

enum class path_kind { regular, directory, other };

int open_for_reading(const char* path);
int open_for_writing(const char* path);
bool status_of(int descriptor, file_status& status);
long long read_some(int descriptor, char* buffer, std::size_t size);
long long write_some(int descriptor, const char* buffer, std::size_t size);
// One read or write at `offset`, which may move fewer bytes.
long long read_some_at(int descriptor, char* buffer, std::size_t size, std::uint64_t offset);
long long write_some_at(int descriptor, const char* buffer, std::size_t size, std::uint64_t offset);
bool truncate_to_empty(int descriptor);
int close_file(int descriptor);
long long offset_of(int descriptor);
long long move_to_end(int descriptor);
int standard_output_descriptor();
int standard_input_descriptor();
// The path `path` leads to once every symbolic link on it is followed (its
// last part may not exist yet).
bool resolve_links(const std::string& path, std::string& target);
bool status_of_path(const std::string& path, path_kind& kind, unsigned& mode);
bool may_write(const std::string& path, bool directory);
bool is_separator(char letter);
bool identity_of_path(const std::string& path, file_identity& identity);
// A file made new, never one that exists, with the mode a new file takes.
int open_new_file(const char* path);
bool set_mode(int descriptor, unsigned mode);
bool replace_file(const char* from, const char* to);
// Starts sending `bytes` bytes of the file's pages from `offset` to disk,
// without waiting for them; a hint, ignored where the host has no such call.
void start_writeback(int descriptor, std::uint64_t offset, std::uint64_t bytes);
void remove_file(const char* path);
int make_new_directory(const char* path);
bool set_directory_mode(const char* path, unsigned mode);
// Puts the directory `from` in place of `to`, which is absent or empty.
bool replace_directory(const char* from, const char* to);
void remove_directory(const char* path);
int process_number();
// False with errno 0 when `path` holds anything, or errno set when it
// cannot be listed.
bool directory_is_empty(const std::string& path);

}  // namespace natjoin::os
