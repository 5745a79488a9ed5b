#pragma once
// What a prep tells the speech service about an interview: phrases likely to be said on each
// side of it.

#include <string_view>
#include <vector>

#include "bias.h"
#include "preps.h"

namespace norvane::server {

// The interviewer reads the opener and asks the plan's questions, and says the candidate's
// name, the company and the role. The candidate's side gets nothing: their answers are free
// speech, and even the role's words pulled it towards words not said ("six engineers" heard as
// "six engineer is").
std::vector<stt::BiasPhrase> prep_phrases(const Prep& prep, std::string_view side);

}  // namespace norvane::server
