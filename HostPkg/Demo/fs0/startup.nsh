# The demo volume's start-up script: the shell runs it once the countdown ends.
# EchoArgs (copied here by scripts/run.sh) stands in for commands until the
# command libraries are built in.
@EchoArgs.efi -say Welcome to the shell on the host platform. This volume is FS0:
