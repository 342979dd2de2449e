# The host as a user runs it, on the tiny shapes (seconds in all):
#   - two runs with the same seed, thread count and level give the same
#     tokens, and another seed gives other tokens;
#   - the lossless formats give the tokens of bf16 (P12 holds the same bf16
#     weights; the two MXFP4 layouts hold the same codes and scales);
#   - a missing weight file ends the run with one message and status 1.
# Called with -DHOST=<qel_host> -DWORK=<scratch directory>.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(host_run out_var)
  execute_process(COMMAND ${HOST} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "qel_host ${ARGN} failed (${status}): ${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# The generated tokens of one decode of `file`.
function(tokens out_var file seed threads)
  host_run(out decode ${file} --prompt 8 --tokens 16 --seed ${seed} --threads ${threads}
           --print-tokens --no-rates)
  string(REGEX MATCH "tokens:[ 0-9]+" line "${out}")
  if(line STREQUAL "")
    message(FATAL_ERROR "no tokens in the output of ${file}:\n${out}")
  endif()
  set(${out_var} "${line}" PARENT_SCOPE)
endfunction()

foreach(model IN ITEMS dense:bf16:p12 moe:mxfp4:mxfp4-ggml hybrid:bf16:p12)
  string(REPLACE ":" ";" parts ${model})
  list(GET parts 0 kind)
  list(GET parts 1 format)
  list(GET parts 2 twin)
  foreach(f IN ITEMS ${format} ${twin})
    host_run(ignored write ${WORK}/${kind}-${f}.weights --model ${kind} --format ${f} --tiny
             --layers 4)
  endforeach()
  # Two threads: the products, attention and sampler go through a pool.
  tokens(first ${WORK}/${kind}-${format}.weights 1 2)
  tokens(again ${WORK}/${kind}-${format}.weights 1 2)
  tokens(twin_tokens ${WORK}/${kind}-${twin}.weights 1 2)
  tokens(other_seed ${WORK}/${kind}-${format}.weights 2 2)
  if(NOT first STREQUAL again)
    message(FATAL_ERROR "${kind} ${format}: two runs differ\n${first}\n${again}")
  endif()
  if(NOT first STREQUAL twin_tokens)
    message(FATAL_ERROR "${kind}: ${format} and ${twin} differ\n${first}\n${twin_tokens}")
  endif()
  if(first STREQUAL other_seed)
    message(FATAL_ERROR "${kind} ${format}: seeds 1 and 2 give the same tokens\n${first}")
  endif()
  message(STATUS "${kind} ${format} = ${twin}: ${first}")
endforeach()

execute_process(COMMAND ${HOST} decode ${WORK}/missing.weights RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 1 OR NOT err MATCHES "^qel_host: [^\n]*missing.weights: cannot open[^\n]*\n$")
  message(FATAL_ERROR "a missing file gave status ${status} and: ${err}")
endif()
file(REMOVE_RECURSE ${WORK})
