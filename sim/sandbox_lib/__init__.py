"""The device sandbox (sim/sandbox): command line, mount plan, supervision."""
