// A local attacker for tests of checked paths: a thread that exchanges a folder with a symbolic
// link to another folder, over and over, so that one name is the folder one moment and the link the
// next. Each exchange swaps the two names atomically (renameat2 with RENAME_EXCHANGE), so the
// folder is always under one of the two names and never missing.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace tolvane::testing {

class FolderSwap {
 public:
  // `folder` must be a folder; `other` is made a link to `link_target` here.
  FolderSwap(std::filesystem::path folder, std::filesystem::path other, const std::filesystem::path& link_target)
      : folder_(std::move(folder)), other_(std::move(other)) {
    std::filesystem::create_directory_symlink(link_target, other_);
    supported_ = exchange() && exchange();
  }
  ~FolderSwap() { stop(); }
  FolderSwap(const FolderSwap&) = delete;
  FolderSwap& operator=(const FolderSwap&) = delete;

  // False when the file system cannot exchange names: the test should skip.
  bool supported() const { return supported_; }

  void start() {
    if (!supported_ || thread_.joinable()) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (exchange()) ++swaps_;
      }
    });
  }

  // Ends the swapping with the folder back under its own name.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    if (std::filesystem::is_symlink(folder_)) exchange();
  }

  long swaps() const { return swaps_.load(); }

 private:
  bool exchange() {
    return ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE) == 0;
  }

  std::filesystem::path folder_;
  std::filesystem::path other_;
  bool supported_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

}  // namespace tolvane::testing
