#import <Foundation/Foundation.h>

#include "AppleDispatch.hpp"

namespace lirra::platform {

AppleSerialQueue::AppleSerialQueue(const std::string& label)
    : name(label), queue(dispatch_queue_create(label.c_str(), DISPATCH_QUEUE_SERIAL)) {}

void AppleSerialQueue::async(std::function<void()> block) {
    dispatch_async(queue, ^{
      block();
    });
}

std::shared_ptr<SerialQueue> AppleDispatch::makeSerialQueue(const std::string& label) {
    return std::make_shared<AppleSerialQueue>(label);
}

void AppleDispatch::asyncOnMain(std::function<void()> block) {
    dispatch_async(dispatch_get_main_queue(), ^{
      block();
    });
}

bool AppleDispatch::isMainThread() {
    return [NSThread isMainThread];
}

void AppleDispatch::runMainLoop() {
    [[NSRunLoop mainRunLoop] run];
}

}  // namespace lirra::platform
