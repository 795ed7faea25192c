#include "app/app_shell.h"

#include <algorithm>

namespace vornek {

ContentSize mainWindowContentSize(int workAreaWidth, int workAreaHeight) {
  // Integer arithmetic in hundredths avoids 0.88 * 1000 landing just below an integer.
  int w = static_cast<int>(static_cast<long long>(workAreaWidth) * 88 / 100);
  int h = static_cast<int>(static_cast<long long>(workAreaHeight) * 88 / 100);
  return {std::clamp(w, 760, 1260), std::clamp(h, 580, 840)};
}

}  // namespace vornek
