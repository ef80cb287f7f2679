@echo -off
# The demo volume's start-up script: the shell runs it once the countdown ends.
# It shows a few built-in commands at work: a loop with a condition, a file test and
# a file shown with type. "help" lists every command, "help for" shows one page.
for %n run (1 3)
  if %n == 2 then
    echo Pass %n of a for loop, where the if condition holds.
  else
    echo Pass %n of a for loop.
  endif
endfor
if exist fs0:\docs\readme.txt then
  type fs0:\docs\readme.txt
endif
echo Type 'help' for the commands, 'help if' for one of them, 'cls 1' for colour.
echo Welcome to the shell on the host platform. This volume is FS0:
