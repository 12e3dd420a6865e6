#pragma once
// The records of the service's model catalog and contracts, and of media inputs, as the client
// names them. They are shared records (the session keeps them in its own documents): each
// keeps the members it does not list in `extra` and writes them back.

#include "records/service.hpp"

namespace pelm::sdk {

using records::CredentialKind;
using records::PelmAsyncStatus;
using records::PelmMediaInput;
using records::PelmModel;
using records::PelmModelContract;
using records::PelmOperation;

}  // namespace pelm::sdk
