# Shows its arguments through EchoArgs: run it as "args.nsh one two".
EchoArgs.efi -say script %0 got %1 and %2
EchoArgs.efi %1 | EchoArgs.efi -in
