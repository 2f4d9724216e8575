#include "connections/upload_source.h"

#include <chrono>

#include "platform/clock.h"

void UploadSource::wait_for_more() { platform::sleep_for(std::chrono::seconds(1)); }

// Cache-file handles cannot feed uploads yet: the upload then fails with code 0 and stays queued.
std::unique_ptr<UploadSource> upload_source_for(std::shared_ptr<CacheFD>) { return nullptr; }
