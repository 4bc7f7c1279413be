// ShareRelease: releases one message share when it goes out of scope, unless
// the handle has been emptied before (the library empties a handle that it
// destroys). Used by every delivery and task run, so that the share goes
// also when a subscriber call ends by an exception.
//
// Ownership: borrows the handle, which outlives it. Threads: one scope
// belongs to one thread.
#ifndef BROKER_CORE_SHARE_RELEASE_H_
#define BROKER_CORE_SHARE_RELEASE_H_

#include "broker/records.h"

namespace broker {

class ShareRelease {
  public:
    explicit ShareRelease(KIVO_DataHandle& handle) : handle_(handle) {}
    ~ShareRelease() {
        if (handle_.words[2] != 0) KIVO_Msg_DestroyDataHandle(&handle_);
    }
    ShareRelease(const ShareRelease&) = delete;
    ShareRelease& operator=(const ShareRelease&) = delete;

  private:
    KIVO_DataHandle& handle_;
};

}  // namespace broker

#endif  // BROKER_CORE_SHARE_RELEASE_H_
