#pragma once
// mkupdate and the other programs these tests run, run to their end with
// standard error in with standard output.

#include <string>
#include <vector>

#include "files.h"
#include "program.h"

namespace mkupdate_test {

struct ToolRun {
    int status;       // exit status, -1 when it did not exit
    std::string out;  // standard output and error
};

// Any program; `input` on its standard input.
inline ToolRun RunTool(const std::vector<std::string>& argv, const std::string& input = "") {
    zvk::test::ProgramOptions o;
    o.input = input;
    o.stderr_to_stdout = true;
    zvk::test::ProgramResult r = zvk::test::RunProgram(argv, o);
    return ToolRun{r.ExitCode(), r.error.empty() ? r.out : r.error};
}

inline std::string MkupdatePath() { return zvk::test::BuildDir() + "/tools/mkupdate/mkupdate"; }
inline std::string Examples() { return zvk::test::SourceDir() + "/examples"; }

// mkupdate with the arguments.
inline ToolRun Mkupdate(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {MkupdatePath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, input);
}

}  // namespace mkupdate_test
