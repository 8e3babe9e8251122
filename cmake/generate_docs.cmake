# Writes what the build derives from the command line's own help: the shell completion
# scripts and, when help2man is at hand, the man page. Run with cmake -P and
#   -DTARNWICK=<the tarnwick executable> -DOUT=<folder> [-DHELP2MAN=<help2man>]
foreach(shell bash zsh fish)
  execute_process(COMMAND ${TARNWICK} completion ${shell} OUTPUT_FILE ${OUT}/completion.${shell}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "tarnwick completion ${shell} failed")
  endif()
endforeach()

if(HELP2MAN)
  execute_process(COMMAND ${TARNWICK} help --man-sections OUTPUT_FILE ${OUT}/man_sections.h2m RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "tarnwick help --man-sections failed")
  endif()
  execute_process(
    COMMAND ${HELP2MAN} --no-info --section=1 --source=tarnwick_engine
            "--name=checkpoints of a project: take them, look at them, restore from them"
            --include=${OUT}/man_sections.h2m --output=${OUT}/tarnwick.1 ${TARNWICK}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "help2man failed")
  endif()
endif()
