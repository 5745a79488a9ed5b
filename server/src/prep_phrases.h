#pragma once
// What a prep tells the speech service about an interview: phrases likely to be said on each
// side of it.

#include <string_view>
#include <vector>

#include "bias.h"
#include "preps.h"

namespace norvane::server {

// The interviewer reads the opener and asks the plan's questions, and says the candidate's
// name, the company and the role. The candidate's side gets the names and the role only: their
// answers are free speech, and the questions' phrasing would pull it towards words not said.
std::vector<stt::BiasPhrase> prep_phrases(const Prep& prep, std::string_view side);

}  // namespace norvane::server
