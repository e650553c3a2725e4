// The vendor's version service and company and user service, and the seed rows
// built from their records.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "database/batch.h"

// Ends the run when the request fails or its reply cannot be decoded.
std::string getStatVersion(std::string_view fid);

// The seed batch ("a_company", "a_user") and the result code: 0 both records
// present, 1 the company record has no id, 2 the administrator record has none.
// Ends the run when a request cannot be made or sent.
std::pair<StatementBatch, int> getInfoFromAPI(std::string_view fid);
