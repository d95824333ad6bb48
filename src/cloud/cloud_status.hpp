#pragma once

namespace nimbrel {

// Where the host's link to the cloud service stands, as the tray shows it. Apart from the link
// itself so that the windows can name it without seeing the link's networking.
enum class CloudStatus { starting, waitingForClaim, unavailable, online, offline };

}  // namespace nimbrel
