// The test executable's objects come from its groups' object libraries.
