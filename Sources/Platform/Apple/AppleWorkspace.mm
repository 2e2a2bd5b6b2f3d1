// NSWorkspace's application opening, one to one.

#import <AppKit/AppKit.h>

#include "ApplePlatform.hpp"

namespace lirra::platform {

namespace {

class AppleWorkspace : public Workspace {
public:
    void openApplication(const std::string& applicationPath, const OpenConfiguration& settings,
                         Completion completion) override {
        NSWorkspaceOpenConfiguration* configuration = [NSWorkspaceOpenConfiguration configuration];
        configuration.activates = settings.activates;
        configuration.hides = settings.hides;
        configuration.createsNewApplicationInstance = settings.createsNewApplicationInstance;
        NSURL* url = [NSURL fileURLWithPath:[NSString stringWithUTF8String:applicationPath.c_str()] isDirectory:YES];
        // The completion handler runs on a thread of the system's choosing.
        [[NSWorkspace sharedWorkspace] openApplicationAtURL:url
                                              configuration:configuration
                                          completionHandler:^(NSRunningApplication* application, NSError* error) {
                                            (void)application;
                                            if (error != nil) {
                                                NSString* description = error.localizedDescription;
                                                completion(std::string(description ? description.UTF8String : ""));
                                            } else {
                                                completion(std::nullopt);
                                            }
                                          }];
    }
};

}  // namespace

std::shared_ptr<Workspace> makeAppleWorkspace() {
    return std::make_shared<AppleWorkspace>();
}

}  // namespace lirra::platform
