// The page's static files, compiled into the tool from view/page/.
#pragma once

namespace lirra::tool::view {

extern const char kPageIndexHtml[];
extern const char kPageAppJs[];
extern const char kPageStyleCss[];

}  // namespace lirra::tool::view
