# The plots of docs/benchmarks.md, from the data that bench/report.py writes.
# gnuplot -e "results='DIR'; docs='DIR'" bench/plots.gp
set terminal svg size 720,440 dynamic font "sans,12" background rgb "white"
set grid
set key top left

set output docs.'/bench-scaling.svg'
set title 'One call (read\_all\_port) with other devices before the board'
set xlabel 'other devices on the bus'
set ylabel 'time per call (ms)'
plot results.'/scaling.dat' using 1:2 with linespoints pointtype 7 title 'library', \
     results.'/scaling.dat' using 1:3 with linespoints pointtype 6 dashtype 2 title 'floor'

set output docs.'/bench-matcher.svg'
set terminal svg size 880,440 dynamic font "sans,12" background rgb "white"
set key outside right top
set title 'Star-heavy near misses (16 stars) against a text of n characters'
set logscale xy
set xlabel 'text length n'
set ylabel 'time per match (ns)'
families = 'star-literal literal-star star-question star-set'
data(i) = results.'/matcher-'.word(families, i).'.dat'
plot for [i=1:words(families)] data(i) using 1:2 with linespoints linecolor i pointtype 7 \
         title word(families, i).', ours', \
     for [i=1:words(families)] data(i) using 1:3 with linespoints linecolor i pointtype 6 \
         dashtype 2 title word(families, i).', fnmatch'
