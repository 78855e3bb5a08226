/*
 * Hands out spill files on demand, each built from a descriptor, its path and a reference back to
 * the temp_files that made it.
 */
#include "spill/temp_files.h"

#include <utility>

#include "spill/spill_file.h"

namespace natjoin {

temp_files::temp_files(std::string parent) : parent_(std::move(parent)) {}

temp_files::~temp_files() = default;

std::unique_ptr<spill_file> temp_files::new_file() {
  // If making the directory throws, directory_ stays null and the next call tries again.
  if (!directory_) directory_ = std::make_unique<temp_directory>(parent_);
  std::string path;
  const int descriptor = directory_->create_file(path);
  return std::make_unique<spill_file>(*this, descriptor, std::move(path));
}

}  // namespace natjoin
