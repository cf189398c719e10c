nimbra_bench(sudoku SOURCES sudoku_bench.cpp DEPS nimbra_sudoku nimbra_task)
