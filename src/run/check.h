// --check: reads an input as a run does and lists what in it is most likely
// a mistake (format/findings.h), writing nothing else; and the findings
// about a whole input that a run and --check make alike.
#pragma once

#include <cstddef>
#include <string_view>

#include "format/findings.h"
#include "format/line_reader.h"
#include "format/mytype.h"
#include "os/input_bytes.h"

namespace natjoin {

// Reads `input` as run does (the command line, the skipped second line, as
// many relations as the command line announces), noting into `findings`
// everything the reader notes and what the run notes below, and keeping no
// rows.
void check(const input_bytes& input, input_findings& findings);

// Notes the names `relation` (the relation read last) shares with the
// running result under a different type text: they are not joined on.
void note_differing_types(input_findings& findings, const attribute_map& running,
                          const attribute_map& relation);

// Notes, against the command line, that the input holds only `held` of the
// `relations` it announces. Called when the first missing one is met.
void note_missing_relations(input_findings& findings, std::size_t held, std::size_t relations);

}  // namespace natjoin
