// estimate_savings as the host sees it.
#pragma once

namespace tarnwick {

// Binds the built-in function estimate_savings.
void publish_estimate_savings();

}  // namespace tarnwick
